# Sanitizers apply to everything built in this tree, so the library and the
# tests that drive it are instrumented alike.
if(VIRO_SANITIZE)
  string(REPLACE ";" "," _viro_sanitizers "${VIRO_SANITIZE}")
  add_compile_options(-fsanitize=${_viro_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_viro_sanitizers})
endif()
