#!/usr/bin/perl
# Time to the first streamed token of a chat completion: sends N streamed
# requests one after another, each on a new connection, and prints the median
# milliseconds from sending the request to (a) the first response byte and
# (b) the first event carrying answer text (a "content" that is not empty; the
# opening event that only names the author does not count).
#
#   first_token.pl PORT MODEL KEY N      (KEY "" sends no Authorization)
#
# Prints "first_byte_ms first_token_ms ok_count". Every read is bounded by a
# 10 s deadline per request.
use strict;
use warnings;
use FindBin;
use lib $FindBin::Bin;
use IO::Socket::INET;
use StreamRequest qw(stream_request);
use IO::Select;
use Time::HiRes qw(time);

my ($port, $model, $key, $n) = @ARGV;
die "usage: first_token.pl PORT MODEL KEY N\n" unless defined $n && $n > 0;

my $request = stream_request($model, $key);

# One request; returns (first byte, first token) in ms, or () on failure.
sub once {
  my $sock = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port, Proto => "tcp", Timeout => 5)
    or return ();
  $sock->autoflush(1);
  my $sel = IO::Select->new($sock);
  my $start = time;
  my $deadline = $start + 10;
  print $sock $request or return ();
  my ($firstByte, $firstToken, $buf) = (undef, undef, "");
  while (!defined $firstToken) {
    my $left = $deadline - time;
    last if $left <= 0 || !$sel->can_read($left);
    my $got = sysread($sock, my $chunk, 65536);
    last if !$got;
    $firstByte //= time;
    $buf .= $chunk;
    my $head = index($buf, "\r\n\r\n");
    next if $head < 0;
    return () unless $buf =~ m{^HTTP/1\.[01] 200 };
    $firstToken = time if substr($buf, $head) =~ /"content":"[^"]/;
  }
  close $sock;
  return () unless defined $firstToken;
  return (1000 * ($firstByte - $start), 1000 * ($firstToken - $start));
}

sub median {
  my @s = sort { $a <=> $b } @_;
  return "nan" unless @s;
  my $m = int(@s / 2);
  return @s % 2 ? $s[$m] : ($s[$m - 1] + $s[$m]) / 2;
}

once() for 1 .. 2;  # warm-up: connections to the backend, lazily built state
my (@bytes, @tokens);
for (1 .. $n) {
  my @r = once();
  next unless @r;
  push @bytes, $r[0];
  push @tokens, $r[1];
}
printf "%.3f %.3f %d\n", median(@bytes), median(@tokens), scalar @tokens;
