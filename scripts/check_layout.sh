#!/usr/bin/env bash
# The engine seam, checked on the sources:
#  - only src/engine/engine.cpp reads platform texts;
#  - no file outside src/engine/<name>/ includes a header of that engine;
#  - the reporter and the alarm core link no engine library.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

if hits=$(grep -rnE '[!=]= *"(postgres|mongo|mssql)"|"(postgres|mongo|mssql)" *[!=]=' src \
    --include='*.cpp' --include='*.hpp' | grep -v '^src/engine/engine.cpp:'); then
  echo "check_layout: platform texts compared outside the parser:" >&2
  echo "$hits" >&2
  status=1
fi

for dir in src/engine/*/; do
  name=$(basename "$dir")
  [[ $name == shared ]] && continue
  if hits=$(grep -rn "#include \"engine/$name/" src --include='*.cpp' --include='*.hpp' | grep -v "^src/engine/$name/"); then
    echo "check_layout: engine/$name headers included outside its folder:" >&2
    echo "$hits" >&2
    status=1
  fi
done

if hits=$(grep -nE 'nw_engine_|nw_engines|nw_pg_' src/reporter/CMakeLists.txt src/alarm/CMakeLists.txt); then
  echo "check_layout: the reporter or the alarm core links an engine library:" >&2
  echo "$hits" >&2
  status=1
fi
exit $status
