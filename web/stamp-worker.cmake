# Writes the service worker with the page's build stamped in: a digest of
# every file it keeps, so that a change of any of them gives a new worker,
# which the browser then installs in place of the old one.
#   cmake -DTEMPLATE=service-worker.js -DOUTPUT=out.js -DFOLDER=dir -DFILES=a,b,c -P stamp-worker.cmake
# (FILES: the kept files' names in FOLDER, separated by commas)
string(REPLACE "," ";" files "${FILES}")
set(digests "")
foreach(name IN LISTS files)
    file(SHA256 ${FOLDER}/${name} digest)
    string(APPEND digests "${name} ${digest}\n")
endforeach()
string(SHA256 build "${digests}")
string(SUBSTRING ${build} 0 16 KESTRUNE_PAGE_BUILD)
string(REPLACE ";" " " KESTRUNE_PAGE_FILES "${files}")
configure_file(${TEMPLATE} ${OUTPUT}.part @ONLY)
file(RENAME ${OUTPUT}.part ${OUTPUT})
