# prismet_wayland_protocols(TARGET protocol.xml...)
#
# An object library TARGET holding the client code that wayland-scanner makes from each protocol
# file at build time, with its headers (<file name>-client-protocol.h) on the include path of
# whatever links it. The generated C is not ours and is built without our warning set.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

function(prismet_wayland_protocols target)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
    file(MAKE_DIRECTORY ${dir})
    set(outputs)
    foreach(xml IN LISTS ARGN)
        get_filename_component(name ${xml} NAME_WE)
        add_custom_command(
            OUTPUT ${dir}/${name}-client-protocol.h
            COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${dir}/${name}-client-protocol.h
            DEPENDS ${xml} VERBATIM)
        add_custom_command(
            OUTPUT ${dir}/${name}-protocol.c
            COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${dir}/${name}-protocol.c
            DEPENDS ${xml} VERBATIM)
        list(APPEND outputs ${dir}/${name}-client-protocol.h ${dir}/${name}-protocol.c)
    endforeach()
    add_library(${target} OBJECT ${outputs})
    # Its headers are not ours either: included as system headers, without our warnings.
    target_include_directories(${target} SYSTEM PUBLIC ${dir})
    target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()
