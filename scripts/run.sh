#!/usr/bin/env bash
# Installs what is needed, builds, and shows the agent's main job;
# `run.sh mongo` shows it on a MongoDB replica-set member, `run.sh mssql`
# against our SQL Server test server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec scripts/demo.sh "$@"
