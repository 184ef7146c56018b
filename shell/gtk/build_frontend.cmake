cmake_minimum_required(VERSION 3.25)
# Builds the front end into OUT_DIR (a directory of the build tree, so that several build trees
# never write the same files) and touches STAMP. A build that asked for the front end and cannot
# make it fails here: shipping the placeholder page instead would give users a window that does
# nothing (the placeholder is only for builds configured with VT_BUILD_FRONTEND=OFF).
if(NOT EXISTS ${FRONTEND_DIR}/node_modules)
  message(FATAL_ERROR "The front end cannot be built: ${FRONTEND_DIR}/node_modules is missing. "
                      "Run scripts/setup.sh (it runs npm ci in frontend/), or configure with "
                      "-DVT_BUILD_FRONTEND=OFF for a build without the page.")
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
