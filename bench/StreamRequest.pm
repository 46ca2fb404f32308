# The streamed chat-completion request the benchmark clients send: one
# HTTP/1.1 request on its own connection, as raw bytes.
package StreamRequest;
use strict;
use warnings;
use Exporter 'import';
our @EXPORT_OK = qw(stream_request);

# stream_request(MODEL, KEY): KEY "" sends no Authorization.
sub stream_request {
  my ($model, $key) = @_;
  my $body = '{"model":"' . $model . '","stream":true,'
           . '"messages":[{"role":"user","content":"Benchmark prompt of a modest size."}],"max_tokens":64}';
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       . "Content-Type: application/json\r\nAccept: text/event-stream\r\nConnection: close\r\n"
       . ($key ne "" ? "Authorization: Bearer $key\r\n" : "")
       . "Content-Length: " . length($body) . "\r\n\r\n" . $body;
}

1;
