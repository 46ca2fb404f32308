# The HTTP client library (orvane_http_client) and its tests. libcurl is linked
# here only; nothing outside http_client.cc includes it.
add_library(orvane_http_client http_client.cc)
target_link_libraries(orvane_http_client
  PUBLIC orvane_platform
  PRIVATE PkgConfig::LIBCURL)

orvane_test(orvane_http_client_test
  SOURCES http_client_test.cc
  LIBS orvane_http_client
  LABELS concurrent)
