# Install step of the pkg-config file: fills in the prefix being installed into.
# Set by the install rule before this runs: md_pc_template (the configured .pc.in) and md_pc_libdir
# (CMAKE_INSTALL_LIBDIR as configured, relative to the prefix or absolute).
# A relative prefix names a folder of the directory cmake --install runs in, as for the other files.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE MD_PC_PREFIX)
# "/opt/x/" would give "/opt/x//lib"; the root itself stays "/".
string(REGEX REPLACE "(.)/$" "\\1" MD_PC_PREFIX "${MD_PC_PREFIX}")
if(IS_ABSOLUTE "${md_pc_libdir}")
  set(md_pc_destination "${md_pc_libdir}/pkgconfig")
else()
  set(md_pc_destination "${MD_PC_PREFIX}/${md_pc_libdir}/pkgconfig")
endif()
cmake_path(GET md_pc_template PARENT_PATH md_pc_scratch)
configure_file("${md_pc_template}" "${md_pc_scratch}/pkgconfig/mp4demux.pc" @ONLY)
# file(INSTALL) adds DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${md_pc_destination}" TYPE FILE FILES "${md_pc_scratch}/pkgconfig/mp4demux.pc")
