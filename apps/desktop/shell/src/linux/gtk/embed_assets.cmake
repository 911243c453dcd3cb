# Writes a C++ source that embeds every file under DIR (by .incbin, so that the
# compiler reads the bytes itself) and lists them in a table named NAME.
#   cmake -DDIR=... -DOUT=... -DNAME=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(asm "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  if(IS_DIRECTORY ${DIR}/${rel})
    continue()
  endif()
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "cannot embed ${rel}: the name needs quoting")
  endif()
  set(sym "murmel_${NAME}_${index}")
  string(APPEND asm "  \".balign 16\\n${sym}:\\n.incbin \\\"${DIR}/${rel}\\\"\\n${sym}_end:\\n\"\n")
  string(APPEND table "  {\"/${rel}\", ${sym}, ${sym}_end},\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}[], ${sym}_end[];\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no files to embed in ${DIR}")
endif()
set(text "// Generated from ${DIR}; do not edit.
#include \"assets.h\"

asm(\".section .rodata\\n\"
${asm}  \".previous\\n\");

${decls}
namespace {
struct Range {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};
constexpr Range kRanges[] = {
${table}};
}  // namespace

namespace murmel::gtk {
AssetTable ${NAME}() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (const Range& r : kRanges) {
      out.push_back({r.path, std::span<const unsigned char>(r.begin, static_cast<std::size_t>(r.end - r.begin))});
    }
    return out;
  }();
  return assets;
}
}  // namespace murmel::gtk
")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
