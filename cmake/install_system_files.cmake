# Included from cmake_install.cmake while installing: places the files whose location or
# content depends on the installation prefix. Inputs (set by install.cmake): tc_packaging,
# tc_work_dir, tc_sbindir, tc_mandir, tc_manpage, tc_gzip.

set(tc_prefix "${CMAKE_INSTALL_PREFIX}")
if(tc_prefix STREQUAL "/")
  set(tc_prefix "")
endif()
if(IS_ABSOLUTE "${tc_sbindir}")
  set(tc_sbin "${tc_sbindir}")
else()
  set(tc_sbin "${tc_prefix}/${tc_sbindir}")
endif()
if(IS_ABSOLUTE "${tc_mandir}")
  set(tc_man "${tc_mandir}")
else()
  set(tc_man "${tc_prefix}/${tc_mandir}")
endif()
# The same rule as GNUInstallDirs: a system prefix keeps its configuration in /etc.
if(tc_prefix STREQUAL "" OR tc_prefix STREQUAL "/usr")
  set(tc_sysconf "/etc")
else()
  set(tc_sysconf "${tc_prefix}/etc")
endif()

set(tc_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY "${tc_work_dir}")

# The unit names the binary and the environment file where this installation puts them.
file(READ "${tc_packaging}/tc-proxy.service" tc_unit)
string(REPLACE "/usr/sbin/tc-proxy" "${tc_sbin}/tc-proxy" tc_unit "${tc_unit}")
string(REPLACE "/etc/default/tc-proxy" "${tc_sysconf}/default/tc-proxy" tc_unit "${tc_unit}")
file(WRITE "${tc_work_dir}/tc-proxy.service" "${tc_unit}")
file(INSTALL "${tc_work_dir}/tc-proxy.service"
     DESTINATION "${tc_prefix}/lib/systemd/system" PERMISSIONS ${tc_mode})

file(INSTALL "${tc_packaging}/tc-proxy.logrotate"
     DESTINATION "${tc_sysconf}/logrotate.d" RENAME tc-proxy PERMISSIONS ${tc_mode})
file(INSTALL "${tc_packaging}/tc-proxy.default"
     DESTINATION "${tc_sysconf}/default" RENAME tc-proxy PERMISSIONS ${tc_mode})

# Manual pages are stored compressed (-n: no name or time stamp, so the bytes are reproducible).
set(tc_man_file "${tc_manpage}")
if(tc_gzip)
  set(tc_man_file "${tc_work_dir}/tc-proxy.8.gz")
  execute_process(COMMAND "${tc_gzip}" -9nc "${tc_manpage}"
                  OUTPUT_FILE "${tc_man_file}" RESULT_VARIABLE tc_rc)
  if(NOT tc_rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${tc_manpage} failed: ${tc_rc}")
  endif()
endif()
file(INSTALL "${tc_man_file}" DESTINATION "${tc_man}/man8" PERMISSIONS ${tc_mode})
