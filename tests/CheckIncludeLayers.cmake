# cmake -DSOURCE_DIR=<repository> -P CheckIncludeLayers.cmake
#
# Fails on any #include from one folder into another that the table of allowed
# includes in docs/architecture.md does not list. Keep the two in step.
#
# Folder keys: "mondrix" and "vexio" (platform/), "public" (include/qova, the
# facade header excepted), "facade" (qova/QOVAEng.h), and every other top-level
# folder by its name. A rule "<from>:<key>" allows a whole folder; a rule
# "<from>:<path>" allows one header (the up-calls, and vexio's C interface).

cmake_minimum_required(VERSION 3.16)

set(folders platform/mondrix platform/vexio support logging transfer network auth syncclient
            longpoll engine foldersync cli devserver include/qova)

set(allowed
    support:mondrix support:public
    logging:mondrix logging:public
    transfer:vexio/vexio.h transfer:support transfer:public
    network:transfer network:logging network:vexio/vexio.h network:support network:public network:facade
    auth:mondrix auth:logging auth:support auth:public
    syncclient:transfer syncclient:logging syncclient:mondrix syncclient:support syncclient:public
    syncclient:engine/QOVAMountTable.h syncclient:engine/QOVACallData.h
    syncclient:engine/QOVAServerPath.h
    longpoll:mondrix longpoll:logging longpoll:support longpoll:public longpoll:facade
    longpoll:engine/QOVAConnectionRegistry.h longpoll:engine/QOVAFixUpPaths.h
    longpoll:engine/QOVAServerPath.h longpoll:auth/QOVASessionRegistry.h
    engine:longpoll engine:network engine:logging engine:vexio/vexio.h engine:mondrix engine:support
    engine:public engine:facade
    foldersync:public foldersync:facade foldersync:logging foldersync:support foldersync:mondrix
    cli:public cli:facade
    public:facade)

set(library_keys support logging transfer network auth syncclient longpoll engine foldersync cli
                 devserver)

function(folder_key folder out)
  if(folder MATCHES "^platform/(.*)$")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(folder STREQUAL "include/qova")
    set(${out} public PARENT_SCOPE)
  else()
    set(${out} ${folder} PARENT_SCOPE)
  endif()
endfunction()

set(violations 0)
foreach(folder ${folders})
  folder_key(${folder} from)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.c
       ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+/")
    foreach(line ${lines})
      string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" ignored "${line}")
      set(header ${CMAKE_MATCH_1})
      string(REGEX MATCH "^[^/]+" first ${header})
      if(header STREQUAL "qova/QOVAEng.h")
        set(to facade)
      elseif(first STREQUAL "qova")
        set(to public)
      elseif(first STREQUAL "mondrix" OR first STREQUAL "vexio" OR first IN_LIST library_keys)
        set(to ${first})
      else()
        continue()  # a system or third-party header
      endif()
      if(to STREQUAL from OR "${from}:${to}" IN_LIST allowed OR "${from}:${header}" IN_LIST allowed)
        continue()
      endif()
      file(RELATIVE_PATH where ${SOURCE_DIR} ${file})
      message("${where}: ${from} may not include ${header}")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) cross the layers; see docs/architecture.md")
endif()
