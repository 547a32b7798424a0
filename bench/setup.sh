#!/bin/sh
# Installs what bench/run.R needs from Debian: JAGS with its R interface,
# bench (timings and memory) and coda (effective sample sizes).
set -e
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends jags r-cran-rjags r-cran-bench r-cran-coda
