# Writes a .gresource.xml listing every servable file under DIR (run at build time, so files the
# page set-up adds later are picked up). The file is only rewritten when the list changes.
# Inputs: DIR, PREFIX, OUT.
file(GLOB_RECURSE files RELATIVE "${DIR}" LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)
set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  # Tooling, sources of the page libraries and dot files are not part of the page.
  if(f MATCHES "^(node_modules|scripts|tests?)/" OR f MATCHES "(^|/)\\." OR f MATCHES "(^|/)package(-lock)?\\.json$"
     OR f MATCHES "\\.(md|map)$")
    continue()
  endif()
  # Only names that need no XML escaping and no URL escaping are served.
  if(NOT f MATCHES "^[A-Za-z0-9_./-]+$")
    message(WARNING "asset not packed (unsupported characters in its name): ${f}")
    continue()
  endif()
  string(APPEND body "    <file>${f}</file>\n")
endforeach()
string(APPEND body "  </gresource>\n</gresources>\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
