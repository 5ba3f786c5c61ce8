# The application identifier keys the single-instance hand-over.
target_compile_definitions(corvenal_app PUBLIC CORVENAL_IDENTIFIER="${CORVENAL_IDENTIFIER}")
