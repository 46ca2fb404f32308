#!/usr/bin/perl
# Holds N streamed chat completions open at once, so a server's memory per
# open stream can be read while they run. Opens N connections, sends one
# streamed request on each, and reads all of them. Prints
#   "open K" once every stream has delivered answer text (or the opening
#            phase's 20 s ran out; K streams had),
#   "done C" when all connections closed or the overall deadline passed
#            (C streams ended with "data: [DONE]").
#
#   open_streams.pl PORT MODEL KEY N DEADLINE_S     (KEY "" sends no Authorization)
use strict;
use warnings;
use FindBin;
use lib $FindBin::Bin;
use IO::Socket::INET;
use StreamRequest qw(stream_request);
use IO::Select;
use Time::HiRes qw(time);

my ($port, $model, $key, $n, $deadlineS) = @ARGV;
die "usage: open_streams.pl PORT MODEL KEY N DEADLINE_S\n" unless defined $deadlineS;
$| = 1;

my $request = stream_request($model, $key);

my $start = time;
my $deadline = $start + $deadlineS;
my $sel = IO::Select->new;
my (%buf, %streaming);
for (1 .. $n) {
  my $sock = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port, Proto => "tcp", Timeout => 5);
  if (!$sock) { warn "open_streams: connect: $!\n"; next; }
  $sock->autoflush(1);
  print $sock $request;
  $sel->add($sock);
  $buf{$sock} = "";
}

my ($reported, $done) = (0, 0);
while ($sel->count > 0 && time < $deadline) {
  if (!$reported && (keys(%streaming) == $n || time > $start + 20)) {
    print "open ", scalar(keys %streaming), "\n";
    $reported = 1;
  }
  for my $sock ($sel->can_read(0.2)) {
    my $got = sysread($sock, my $chunk, 65536);
    if (!$got) {
      $done++ if $buf{$sock} =~ /data: \[DONE\]/;
      $sel->remove($sock);
      close $sock;
      delete $buf{$sock};
      next;
    }
    $buf{$sock} .= $chunk;
    if (!$streaming{$sock} && $buf{$sock} =~ m{^HTTP/1\.[01] 200 } && $buf{$sock} =~ /"content":"[^"]/) {
      $streaming{$sock} = 1;
    }
    # Keep only the tail: enough to see the final event.
    $buf{$sock} = substr($buf{$sock}, -256) if length($buf{$sock}) > 4096;
  }
}
print "open ", scalar(keys %streaming), "\n" unless $reported;
$_->close for $sel->handles;
print "done $done\n";
