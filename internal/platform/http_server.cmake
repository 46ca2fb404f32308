# The HTTP server library (orvane_http_server) and its tests.
