#!/usr/bin/env bash
# apt-install.sh WHO PACKAGE...: installs the Debian packages given, as root
# or through sudo, after refreshing the package lists; WHO names the caller in
# the one line it prints. The install step the project's scripts share.
set -euo pipefail
who=$1
shift
[ $# -gt 0 ] || exit 0
echo "$who: installing $*" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
