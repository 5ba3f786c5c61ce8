# Writes a header holding one text file as a C++ string constant.
# cmake -DIN=file -DOUT=header -DNAME=kName -P embed_text.cmake
file(READ "${IN}" text)
# The raw string must not end early.
string(FIND "${text}" ")JS\"" early)
if(NOT early EQUAL -1)
  message(FATAL_ERROR "${IN} holds )JS\", which would end the string early")
endif()
file(WRITE "${OUT}"
"// Generated from ${IN} by embed_text.cmake; edit that file instead.
#pragma once

namespace corvenal::bench {

inline constexpr const char* ${NAME} = R\"JS(
${text})JS\";

}  // namespace corvenal::bench
")
