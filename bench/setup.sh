#!/bin/sh
# Installs what the benchmarks need from Debian: JAGS with its R interface,
# bench (timings and memory), coda and posterior (effective sample sizes and
# R-hat), rstan, and the Boost headers rstan compiles against.
#
# Debian's BH package (r-cran-bh, pulled in by r-cran-rstan) has no include/
# folder, so rstan cannot find Boost on its own. libboost-dev puts the headers
# in /usr/include, and bench/adaptive.R then sets
#   rstan::rstan_options(boost_lib = "/usr/include")
# before it compiles a model (QUELBRIN_BOOST names another folder). In your
# own session that one line is all rstan needs.
set -e
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends jags r-cran-rjags r-cran-bench r-cran-coda \
  r-cran-posterior r-cran-rstan libboost-dev
