# Writes OUT, a C++ source holding the files under SRC/web that the service
# serves, as string views named in server/api/assets.hpp.
#   cmake -DSRC=<source dir> -DOUT=<file> -P embed.cmake
set(assets
  kOpenAPIDocument web/openapi.json
  kPlaygroundPage web/playground.html
  kClientModule web/orinthd.js)
set(text "// Generated from the files under web/ by cmake/embed.cmake.\n#include \"server/api/assets.hpp\"\n\nnamespace orinthd {\nnamespace {\n")
set(defs "")
list(LENGTH assets n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET assets ${i} name)
  list(GET assets ${j} file)
  file(READ "${SRC}/${file}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR bytes "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(APPEND text "const unsigned char ${name}Bytes[] = {${body}0};\n")
  string(APPEND defs "const std::string_view ${name}(reinterpret_cast<const char*>(${name}Bytes), ${bytes});\n")
endforeach()
string(APPEND text "}  // namespace\n\n${defs}\n}  // namespace orinthd\n")
file(WRITE "${OUT}" "${text}")
