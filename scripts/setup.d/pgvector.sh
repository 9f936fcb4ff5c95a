#!/usr/bin/env bash
# Builds and installs the pgvector extension for PostgreSQL 15 from Debian's
# own source package of the next release (bookworm has no binary package).
# Idempotent: does nothing when the extension is installed already.
# Uses a private apt configuration, so the system's package lists stay untouched.
set -euo pipefail

PG_CONFIG=${PG_CONFIG:-/usr/lib/postgresql/15/bin/pg_config}
CONTROL=/usr/share/postgresql/15/extension/vector.control
SUITE=${PGVECTOR_SUITE:-trixie}

if [ -e "$CONTROL" ]; then
  exit 0
fi
if [ ! -x "$PG_CONFIG" ]; then
  echo "pgvector: $PG_CONFIG not found (install postgresql-server-dev-15)" >&2
  exit 1
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The Debian archive URI of this machine's own apt sources.
uri=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f")
  [ -n "$uri" ] && break
done
if [ -z "$uri" ] && [ -e /etc/apt/sources.list ]; then
  uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:.*\/debian\/?$/) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$uri" ]; then
  echo "pgvector: no Debian archive address found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list;" \
    "add this machine's Debian mirror to its apt sources, or install pgvector for PostgreSQL 15 by hand" >&2
  exit 1
fi

W=$(mktemp -d /tmp/pgvector.XXXXXX)
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/sources.list.d" "$W/lists/partial" "$W/cache/archives/partial" "$W/build"
cat >"$W/sources.list.d/src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC

APT=(apt-get -q -o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$W/sources.list.d"
     -o "Dir::State::Lists=$W/lists" -o "Dir::Cache=$W/cache" -o APT::Sandbox::User=root)

echo "pgvector: fetching the $SUITE source package from $uri" >&2
"${APT[@]}" update >/dev/null
cd "$W/build"
"${APT[@]}" source --download-only pgvector >/dev/null
dpkg-source -x pgvector_*.dsc src >/dev/null

make -C src -j"$(nproc)" PG_CONFIG="$PG_CONFIG" OPTFLAGS= >/dev/null
$SUDO make -C src PG_CONFIG="$PG_CONFIG" OPTFLAGS= install >/dev/null
echo "pgvector: installed $(grep default_version src/vector.control | cut -d"'" -f2)" >&2
