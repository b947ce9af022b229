# Writes the export files of every build from the one list of entry points (src/exports/
# exports.txt: "<name> <argument bytes>" per line, # starts a comment).
#
# orvane_write_export_files(<list> <output dir>) writes, into <output dir>:
#   linux.map                the version script of the shared object: the names, nothing else
#   OrvaneSerial64.def       64-bit DLL: plain names (links the DLL; lib /def for MSVC users)
#   OrvaneSerial32-link.def  32-bit DLL, for the GNU linker: the stdcall symbol Name@N exported
#                            as _Name@N, so that the import library it writes maps the header's
#                            stdcall names to the decorated exports
#   OrvaneSerial32.def       32-bit DLL as MSVC's lib /def reads it: the exported names _Name@N
# and re-runs the configure step whenever the list changes.
function(orvane_write_export_files list_file out_dir)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines)
    set(map "/* Generated from src/exports/exports.txt: the shared object exports these only. */\n{\n  global:\n")
    set(def64 "; Generated from src/exports/exports.txt: exports of the 64-bit DLL, plain names.\nLIBRARY OrvaneSerial64\nEXPORTS\n")
    set(link32 "; Generated from src/exports/exports.txt: the stdcall symbols Name@N, exported as _Name@N.\nLIBRARY OrvaneSerial32\nEXPORTS\n")
    set(def32 "; Generated from src/exports/exports.txt: exports of the 32-bit DLL, stdcall-decorated.\nLIBRARY OrvaneSerial32\nEXPORTS\n")
    set(count 0)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)$")
            message(FATAL_ERROR "${list_file}: expected '<name> <argument bytes>', got '${line}'")
        endif()
        set(name ${CMAKE_MATCH_1})
        set(bytes ${CMAKE_MATCH_2})
        string(APPEND map "    ${name};\n")
        string(APPEND def64 "    ${name}\n")
        string(APPEND link32 "    ${name}@${bytes} == _${name}@${bytes}\n")
        string(APPEND def32 "    _${name}@${bytes}\n")
        math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
        message(FATAL_ERROR "${list_file} lists no entry point")
    endif()
    string(APPEND map "  local:\n    *;\n};\n")
    # file(CONFIGURE) would rewrite unchanged files too; write only what changed so the library
    # is not relinked on every configure.
    foreach(pair "linux.map;map" "OrvaneSerial64.def;def64" "OrvaneSerial32-link.def;link32"
                 "OrvaneSerial32.def;def32")
        list(GET pair 0 file)
        list(GET pair 1 var)
        set(path ${out_dir}/${file})
        set(old "")
        if(EXISTS ${path})
            file(READ ${path} old)
        endif()
        if(NOT old STREQUAL "${${var}}")
            file(WRITE ${path} "${${var}}")
        endif()
    endforeach()
endfunction()
