# Writes the file IN as a raw string literal into OUT, defining
# `extern const std::string_view SYMBOL`. The delimiter is chosen so that it
# cannot occur in a script.
file(READ "${IN}" content)
string(FIND "${content}" ")vemla_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the embed delimiter")
endif()
file(WRITE "${OUT}" "#include <string_view>\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL} = R\"vemla_embed(${content})vemla_embed\";\n")
