# Copies SRC to DST when DST does not exist, so that a configuration the
# forms saved is never replaced by a rebuild.
if(NOT EXISTS "${DST}")
  file(COPY_FILE "${SRC}" "${DST}")
endif()
