# The HTTP server library (orvane_http_server) and its tests. Beast and Asio
# are header-only; only the server's own sources include them.
add_library(orvane_http_server
  handler_pool.cc
  http_request_head.cc
  http_request_reader.cc
  http_server.cc
  path_router.cc
)
target_link_libraries(orvane_http_server PUBLIC orvane_platform orvane_loop)

orvane_test(orvane_path_router_test
  SOURCES path_router_test.cc
  LIBS orvane_http_server
  LABELS concurrent)

orvane_test(orvane_http_server_test
  SOURCES http_server_test.cc http_request_head_test.cc handler_pool_test.cc
  LIBS orvane_http_server
  LABELS concurrent)
