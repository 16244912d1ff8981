# Writes OUT, a C++ source defining fsrv::<FUNC>() (DefaultConfigText unless
# FUNC is given) with the bytes of IN.
if(NOT FUNC)
  set(FUNC DefaultConfigText)
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string>\nnamespace fsrv {\nnamespace {\nconst unsigned char kData[] = {${bytes}0};\n}\nstd::string ${FUNC}() { return std::string(reinterpret_cast<const char*>(kData), ${count}); }\n}  // namespace fsrv\n")
