# Where the program looks for updates and the key every package must be
# signed with (Base64 of the minisign public key file). Only the public key
# belongs here.
set(CORVENAL_UPDATE_ENDPOINT "https://updates.corvenal.dev/update/latest.json"
  CACHE STRING "update feed address")
set(CORVENAL_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTE2Mjg0NUE4RDk2QzE4OQpSV1NKd1phTldvUmk0VFZlcWgyb2dEMitXN3VZdWR3ZW9UY0syNi9kR25xZmoxRVZMS3VZMTJqUAo="
  CACHE STRING "minisign public key of update packages (Base64 of the .pub file)")
set(CORVENAL_UPDATE_PLATFORM "linux-x86_64" CACHE STRING "this system's key in the update feed")

target_compile_definitions(corvenal_app PRIVATE
  CORVENAL_UPDATE_ENDPOINT="${CORVENAL_UPDATE_ENDPOINT}"
  CORVENAL_UPDATE_PUBKEY="${CORVENAL_UPDATE_PUBKEY}"
  CORVENAL_UPDATE_PLATFORM="${CORVENAL_UPDATE_PLATFORM}")
