# Script mode: writes the bytes of IN as a string_view named SYMBOL into OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace tavren::embedded {\nstatic const char data_[] = {${bytes} 0};\nextern const std::string_view ${SYMBOL}(data_, ${size});\n}\n")
