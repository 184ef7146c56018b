cmake_minimum_required(VERSION 3.25)
# Builds the front end into OUT_DIR (a directory of the build tree, so that several build trees
# never write the same files) and touches STAMP. Without installed npm modules there is nothing to
# build yet: the placeholder page is used and a warning says so.
if(NOT EXISTS ${FRONTEND_DIR}/node_modules)
  message(WARNING "${FRONTEND_DIR}/node_modules is missing (run scripts/setup.sh, which runs npm ci): "
                  "embedding the placeholder page instead of the front end")
  file(REMOVE_RECURSE ${OUT_DIR})
  file(COPY ${PLACEHOLDER_DIR}/ DESTINATION ${OUT_DIR})
  file(WRITE ${STAMP} "placeholder\n")
  return()
endif()

execute_process(
  COMMAND ${NPM} run build --silent -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${FRONTEND_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${rc})")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html)
  message(FATAL_ERROR "npm run build produced no index.html in ${OUT_DIR}")
endif()
file(WRITE ${STAMP} "frontend\n")
