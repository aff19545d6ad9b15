# cmake --install: the program with its module and assets in lib/velun_mail (the program finds
# data/ beside itself), a link to it in bin, the icon and a desktop entry that handles mailto:
# links (the link reaches the program as its argument).
include(GNUInstallDirs)
set(velun_home ${CMAKE_INSTALL_LIBDIR}/velun_mail)
install(TARGETS velun_mail RUNTIME DESTINATION ${velun_home})
install(TARGETS app web_view LIBRARY DESTINATION ${velun_home}/data
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION ${velun_home}/data/assets)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${velun_home}/velun_mail\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velun_mail\" SYMBOLIC)")
install(FILES ${PROJECT_SOURCE_DIR}/assets/logo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME velun_mail.png)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velun_mail.desktop.in ${CMAKE_BINARY_DIR}/velun_mail.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velun_mail.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
