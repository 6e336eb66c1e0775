# Writes the bytes of IN into OUT as `extern const std::span<const std::uint8_t> SYMBOL`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUT}" "#include <cstdint>\n#include <span>\nstatic const std::uint8_t data[] = {${body}};\nextern const std::span<const std::uint8_t> ${SYMBOL};\nconst std::span<const std::uint8_t> ${SYMBOL}{data, sizeof data};\n")
