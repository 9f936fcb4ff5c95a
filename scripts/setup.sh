#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need, runs
# the extra set-up steps in scripts/setup.d/, then configures and builds.
# Idempotent: only missing packages are installed.
#   scripts/setup.sh            packages + release build
#   scripts/setup.sh --no-build packages and set-up steps only
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  ninja-build cmake g++ pkg-config git ca-certificates
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev prometheus-cpp-dev libboost-dev
  libcurl4-openssl-dev libpq-dev libre2-dev libicu-dev libgmime-3.0-dev libldap-dev
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  clang-15 libfuzzer-15-dev clang-tidy-15 clang-format-15
  # peers for the run and the tests
  postgresql-15 postgresql-server-dev-15 dpkg-dev slapd ldap-utils dovecot-imapd
  postfix swaks miltertest prometheus openssl procps curl
  # the pages in a headless browser
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO debconf-set-selections <<'SEL'
slapd slapd/no_configuration boolean true
postfix postfix/main_mailer_type select Local only
postfix postfix/mailname string test.invalid
SEL
  $SUDO apt-get update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends install "${missing[@]}" >/dev/null
fi

for step in scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

if [ "${1:-}" != "--no-build" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
