# Run by `cmake --install` and by CPack: installs the files whose place or content
# depends on the prefix chosen at install time. Set by the caller:
# contactd_source_dir, contactd_stage_dir, contactd_manual_page (the page scdoc made),
# contactd_version, contactd_maintainer, contactd_placeholder_maintainer.

set(prefix "${CMAKE_INSTALL_PREFIX}")
# systemd reads /lib/systemd/system and /usr/local/lib/systemd/system; Debian's
# packages use the first.
if(prefix STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
else()
    set(unit_dir "${prefix}/lib/systemd/system")
endif()
set(doc_dir "${prefix}/share/doc/contactd")
# The files made here, apart for each destination, so that CPack and an
# install elsewhere running at once do not share them.
string(MD5 destination "$ENV{DESTDIR}${prefix}")
set(contactd_stage_dir "${contactd_stage_dir}/${destination}")
file(MAKE_DIRECTORY "${contactd_stage_dir}")

# A unit as written in examples/ runs /usr/bin/contactd; the installed one runs
# the installed binary.
function(install_unit source destination)
    file(READ "${contactd_source_dir}/${source}" text)
    set(packaged "ExecStart=/usr/bin/contactd ")
    string(FIND "${text}" "${packaged}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${source} has no line starting with '${packaged}'")
    endif()
    string(REPLACE "${packaged}" "ExecStart=${prefix}/bin/contactd " text "${text}")
    get_filename_component(name "${source}" NAME)
    file(WRITE "${contactd_stage_dir}/${name}" "${text}")
    file(INSTALL "${contactd_stage_dir}/${name}" DESTINATION "${destination}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
# Both units where systemd reads them: the single service and the template of the
# README's two instances (contactd@a, contactd@b); the template also beside its
# example files.
install_unit(examples/contactd.service "${unit_dir}")
install_unit(examples/two-instances/contactd@.service "${unit_dir}")
install_unit(examples/two-instances/contactd@.service "${doc_dir}/examples/two-instances")

# The production configuration: readable by root alone (it holds the SMTP
# password), and never put over a file that is already there.
if(EXISTS "$ENV{DESTDIR}/etc/contactd/server.conf")
    message(STATUS "Kept: $ENV{DESTDIR}/etc/contactd/server.conf")
else()
    file(INSTALL "${contactd_source_dir}/examples/server.conf" DESTINATION /etc/contactd
         PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

# Compressed as Debian's tools expect them (gzip -9n: no name, no time stamp).
function(install_gzipped source destination name)
    execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${contactd_stage_dir}/${name}"
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip failed on ${source}")
    endif()
    file(INSTALL "${contactd_stage_dir}/${name}" DESTINATION "${destination}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
if(NOT EXISTS "${contactd_manual_page}")
    message(FATAL_ERROR "${contactd_manual_page} is missing: build it first "
                        "(make build, or cmake --build build --target contactd manpage)")
endif()
install_gzipped("${contactd_manual_page}" "${prefix}/share/man/man8" contactd.8.gz)

# SECURITY.md names the build's contact between its two marker lines; with the placeholder
# still set, the file keeps its note that the address is one.
file(READ "${contactd_source_dir}/SECURITY.md" text)
set(begin "<!-- BEGIN contact -->\n")
set(end "<!-- END contact -->")
string(FIND "${text}" "${begin}" from)
string(FIND "${text}" "${end}" to)
if(from LESS 0 OR to LESS from)
    message(FATAL_ERROR "SECURITY.md has no lines '<!-- BEGIN contact -->' and '${end}'")
endif()
if(NOT contactd_maintainer STREQUAL contactd_placeholder_maintainer)
    string(LENGTH "${begin}" skip)
    math(EXPR from "${from} + ${skip}")
    string(SUBSTRING "${text}" 0 ${from} head)
    string(SUBSTRING "${text}" ${to} -1 tail)
    set(text "${head}${contactd_maintainer}\n${tail}")
endif()
file(WRITE "${contactd_stage_dir}/SECURITY.md" "${text}")
file(INSTALL "${contactd_stage_dir}/SECURITY.md" DESTINATION "${doc_dir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The package's changelog, one entry for the version built; SOURCE_DATE_EPOCH
# fixes its date for a reproducible package.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${contactd_stage_dir}/changelog"
     "contactd (${contactd_version}) unstable; urgency=medium\n\n"
     "  * Version ${contactd_version}, built from the contactd source tree.\n\n"
     " -- ${contactd_maintainer}  ${date}\n")
install_gzipped("${contactd_stage_dir}/changelog" "${doc_dir}" changelog.gz)
file(INSTALL "${contactd_source_dir}/packaging/deb/copyright" DESTINATION "${doc_dir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The package's own: lintian's notes on what is meant so.
if(prefix STREQUAL "/usr")
    file(INSTALL "${contactd_source_dir}/packaging/deb/lintian-overrides"
         DESTINATION "${prefix}/share/lintian/overrides" RENAME contactd
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
