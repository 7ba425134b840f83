# Writes DIGESTS, the SHA-256 of each image in IMAGES (separated by commas) in the form sha256sum prints and
# checks ("DIGEST  NAME" per line, the name without its folder): the images that the call graphs beside it
# describe. Written whole at every link, so that graphs of an earlier build never vouch for a new image.
string(REPLACE "," ";" IMAGES "${IMAGES}")
set(TEXT "")
foreach(image IN LISTS IMAGES)
  file(SHA256 ${image} digest)
  get_filename_component(name ${image} NAME)
  string(APPEND TEXT "${digest}  ${name}\n")
endforeach()
file(WRITE ${DIGESTS} "${TEXT}")
