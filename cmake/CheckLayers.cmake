# cmake -DROOT=<source> -P CheckLayers.cmake: fails when a lower layer
# includes a header of a layer above it: platform, common, store and log
# nothing of the gateways, the kernel link, the transport binding, the
# administrator or the shell; the gateways nothing of the kernel link or the
# transport's control point; the kernel link and the administrator nothing of
# the console; the console nothing of the shell.
set(bad "")
function(check dirs pattern)
  foreach(dir ${dirs})
    file(GLOB_RECURSE files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${pattern})")
      foreach(l ${lines})
        file(RELATIVE_PATH rel ${ROOT} ${f})
        string(APPEND bad "  ${rel}: ${l}\n")
      endforeach()
    endforeach()
  endforeach()
  set(bad "${bad}" PARENT_SCOPE)
endfunction()
check("platform;common;store;log" "(gateway|kernel|mail|http|icq|transport|admin|console|shell)/")
check("gateway;mail;http;icq" "(kernel|admin|console|shell)/|transport/tpkt_server")
check("drivers;transport;kernel;admin" "(console|shell)/")
check("console" "shell/")
if(bad)
  message(FATAL_ERROR "A lower layer includes from above it:\n${bad}")
endif()
