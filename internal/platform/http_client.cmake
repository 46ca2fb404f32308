# The HTTP client libraries and their tests. libcurl is linked here only;
# nothing outside the client sources (http_client.cc, loop_http_client.cc and
# the helpers they share, http_client_common.cc) includes it.
add_library(orvane_http_client http_client.cc http_client_common.cc)
target_link_libraries(orvane_http_client
  PUBLIC orvane_platform
  PRIVATE PkgConfig::LIBCURL)

orvane_test(orvane_http_client_test
  SOURCES http_client_test.cc
  LIBS orvane_http_client
  LABELS concurrent)

# The client of the event loops: one curl multi per loop, exchanges as
# coroutines. Shares the request type and the helpers of orvane_http_client.
add_library(orvane_loop_http_client loop_http_client.cc)
target_link_libraries(orvane_loop_http_client
  PUBLIC orvane_loop orvane_http_client
  PRIVATE PkgConfig::LIBCURL)

orvane_test(orvane_loop_http_client_test
  SOURCES loop_http_client_test.cc
  LIBS orvane_loop_http_client
  LABELS concurrent)
