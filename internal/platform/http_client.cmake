# The HTTP client library (orvane_http_client) and its tests.
