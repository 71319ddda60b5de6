# Install step of the Python package. Set by the install rule before this runs: md_python (the
# interpreter), md_python_dir (the chosen directory, or empty), md_python_sources (the package's
# files), md_library_file (the library's soname file, relative to the prefix or absolute),
# md_version and md_scratch (a folder of the build for the generated file).
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
if(md_python_dir STREQUAL "")
  # The first of the usual package directories under the prefix that the interpreter searches
  # (Debian's dist-packages under /usr/local or /usr, site-packages elsewhere); otherwise the
  # interpreter's own scheme under the prefix, for PYTHONPATH.
  execute_process(
    COMMAND "${md_python}" -c [=[
import os, sys, sysconfig
prefix = sys.argv[1]
version = "python%d.%d" % sys.version_info[:2]
candidates = [os.path.join(prefix, "lib", version, "site-packages"),
              os.path.join(prefix, "lib", version, "dist-packages"),
              os.path.join(prefix, "lib", "python3", "dist-packages")]
searched = [os.path.normpath(p) for p in sys.path if p]
chosen = next((c for c in candidates if c in searched), None)
if chosen is None:
    chosen = sysconfig.get_path("purelib", "posix_prefix", {"base": prefix, "platbase": prefix})
print(chosen)
]=] "${prefix}"
    OUTPUT_VARIABLE site RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR site STREQUAL "")
    message(FATAL_ERROR "${md_python} could not name its package directory under ${prefix}")
  endif()
elseif(IS_ABSOLUTE "${md_python_dir}")
  set(site "${md_python_dir}")
else()
  set(site "${prefix}/${md_python_dir}")
endif()
if(IS_ABSOLUTE "${md_library_file}")
  set(library "${md_library_file}")
else()
  set(library "${prefix}/${md_library_file}")
endif()
file(RELATIVE_PATH relative "${site}/mp4demux" "${library}")
set(generated "${md_scratch}/_installed.py")
file(WRITE "${generated}" "# Written by the installation: the library it installed, relative to this folder.\n"
                          "LIBRARY = \"${relative}\"\nVERSION = \"${md_version}\"\n")
# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${site}/mp4demux" TYPE FILE FILES ${md_python_sources} "${generated}")
