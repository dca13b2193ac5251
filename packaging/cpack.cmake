# The Debian packages, one per install component: tidoran-sms and tidoran-gateway.
# Included from the top-level CMakeLists.txt, as CPack reads its settings from that scope.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidoran-sms)
set(CPACK_PACKAGE_VENDOR Verdalund)
set(CPACK_PACKAGE_CONTACT "${TIDORAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.verdalund.se/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(TARGET tidoran-sms)
  list(APPEND CPACK_COMPONENTS_ALL sms)
endif()
if(TARGET tidoran-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision: the packages' changelog is changelog.Debian.gz (packaging/CMakeLists.txt).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TIDORAN_PACKAGE_RELEASE})
# Run-time libraries (Qt, OpenSSL, SQLite, unixODBC, cpp-httplib) from what the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SMS_PACKAGE_NAME tidoran-sms)
set(CPACK_DEBIAN_SMS_PACKAGE_SECTION net)
# Each description's first line is the package's summary.
set(CPACK_DEBIAN_SMS_DESCRIPTION
"SMS reminders from the Tidoran calendar to the Verdalund SMS gateway
tidoran-sms reads the SMS reminders that are due from the booking database of
the Tidoran appointment calendar (SQLite, or any database through ODBC),
uploads them enciphered over HTTPS to the Verdalund SMS gateway and deletes
them once the gateway has accepted them. It has a window in Swedish, a command
line for scripts, and a systemd user timer for unattended runs.")
# Besides the libraries it links: Qt's translations, for the file dialog in Swedish.
set(CPACK_DEBIAN_SMS_PACKAGE_DEPENDS "qt6-translations-l10n")
# Trusted authorities for the gateway's certificate.
set(CPACK_DEBIAN_SMS_PACKAGE_RECOMMENDS "ca-certificates")
# Only for a computer that dials (nmcli and the modem and PPP tools behind it), and ODBC drivers for
# bookings kept in a database server or an Access file: most computers need none of them.
set(CPACK_DEBIAN_SMS_PACKAGE_SUGGESTS
  "network-manager, modemmanager, ppp, libsqliteodbc, odbc-postgresql, tidoran-gateway")
set(CPACK_DEBIAN_SMS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_SMS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME tidoran-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
"Local stand-in for the Verdalund SMS gateway
tidoran-gateway answers tidoran-sms over HTTPS as the SMS gateway does, keeps
every batch it receives deciphered and lists its messages, without sending any
SMS. It can misbehave on purpose (stall, refuse, break off) for tests and
demonstrations.")

include(CPack)
