# The HTML API reference of the public headers: target qova-docs (`make docs`),
# written to <build>/docs/html. Doxygen fails the target on any warning.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(QOVA_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  file(GLOB qova_doc_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/qova/*.h)
  add_custom_command(OUTPUT ${QOVA_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QOVA_DOCS_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QOVA_DOCS_DIR}
    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
    DEPENDS ${qova_doc_inputs} ${PROJECT_BINARY_DIR}/include/qova/QOVAVersion.h
            ${PROJECT_BINARY_DIR}/Doxyfile ${PROJECT_SOURCE_DIR}/docs/doxygen-filter.sh
            ${PROJECT_SOURCE_DIR}/docs/api-mainpage.md
    COMMENT "Doxygen: the API reference in ${QOVA_DOCS_DIR}/html"
    VERBATIM)
  add_custom_target(qova-docs DEPENDS ${QOVA_DOCS_DIR}/html/index.html)
endif()
