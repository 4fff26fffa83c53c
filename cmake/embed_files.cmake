# Writes a C++ source that holds files as byte arrays, for a list of files
# built into a program. Run as a script:
#   cmake -DOUT=<source> -DFUNCTION=<name> -DBASE=<folder> -DFILES=<a;b;…> -P embed_files.cmake
# The source defines `std::span<const palvorin::shell::Asset> <name>()`, one
# entry per file, named by its path below BASE.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(RELATIVE_PATH name ${BASE} ${file})
  string(APPEND body "const char file${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the files it holds; do not edit.
#include \"shell/assets.hpp\"

namespace palvorin::shell {
namespace {
${body}}  // namespace

std::span<const Asset> ${FUNCTION}() {
  static const Asset assets[] = {
${table}  };
  return assets;
}

}  // namespace palvorin::shell
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
