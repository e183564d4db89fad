# SPDX-License-Identifier: MIT
# `cmake --install` on Linux (`make install`, `make package`): the two console
# programs in bin/; the window in libexec/quorbelix/ with its images beside it
# (it looks for them beside its executable only, and /proc/self/exe names the
# real file behind bin/quorbelix), the images themselves kept in
# share/quorbelix/; a desktop entry with the icon in the theme's sizes; the
# manual pages; example systemd user units. Windows has its own folder and
# installer (scripts/windows.sh).
set(QBX_RES ${PROJECT_SOURCE_DIR}/resources)

install(TARGETS quorbelix-run quorbelix-kv RUNTIME DESTINATION bin)
install(FILES ${QBX_RES}/man/quorbelix-run.1 ${QBX_RES}/man/quorbelix-kv.1
        DESTINATION share/man/man1)
install(FILES ${QBX_RES}/linux/quorbelix-run.service ${QBX_RES}/linux/quorbelix-run.timer
        DESTINATION share/doc/quorbelix/examples)

if(QBX_GUI)
  install(TARGETS quorbelix RUNTIME DESTINATION libexec/quorbelix)
  set(QBX_WINDOW_IMAGES app.ico)
  foreach(name new run runone sett stop del edit exit)
    list(APPEND QBX_WINDOW_IMAGES ${name}16.png ${name}16@2x.png)
  endforeach()
  list(TRANSFORM QBX_WINDOW_IMAGES PREPEND ${QBX_RES}/ OUTPUT_VARIABLE QBX_WINDOW_IMAGE_FILES)
  install(FILES ${QBX_WINDOW_IMAGE_FILES} DESTINATION share/quorbelix)
  install(FILES ${QBX_RES}/man/quorbelix.1 DESTINATION share/man/man1)
  install(FILES ${QBX_RES}/linux/quorbelix.desktop DESTINATION share/applications)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${QBX_RES}/hicolor/quorbelix-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quorbelix.png)
  endforeach()
  # Relative links, so that the tree works wherever DESTDIR puts it.
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${root}/bin\")
    file(CREATE_LINK ../libexec/quorbelix/quorbelix \"\${root}/bin/quorbelix\" SYMBOLIC)
    foreach(image ${QBX_WINDOW_IMAGES})
      file(CREATE_LINK ../../share/quorbelix/\${image}
           \"\${root}/libexec/quorbelix/\${image}\" SYMBOLIC)
    endforeach()
  ")
endif()
