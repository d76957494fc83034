#!/usr/bin/env bash
# The include-direction check on small trees: each case is one source file with one include,
# and whether the check must accept it.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cases=(
  # file                           include                          accepted
  "src/engine/file/a.cpp           engine/base/md5_digest.h          yes"
  "src/engine/file/a.cpp           engine/cursor/data_cursor.h       no"
  "src/engine/index/a.cpp          engine/handle/data_table.h        no"
  "src/engine/index/a.cpp          engine/core/data_engine.h         yes"
  "src/engine/table/a.h            engine/core/data_session.h        yes"
  "src/engine/cursor/a.cpp         engine/core/data_engine_crypto.h  no"
  "src/engine/core/a.cpp           engine/cursor/data_cursor.h       yes"
  "src/platform/a.cpp              access/engine_error.h             no"
  "src/engine/base/a.cpp           access/engine_error.h             yes"
  "src/expr/a.cpp                  app/settings.h                    no"
  "src/expr/a.cpp                  remote/data_socket.h              no"
  "src/remote/a.cpp                expr/token_stream.h               yes"
  "src/access/a.cpp                arx/arx_query.h                   no"
  "src/arx/a.cpp                   access/data_set.h                 yes"
  "src/arx/engine/a.cpp            arx/arx_query.h                   no"
  "src/app/a.cpp                   arx/arx_query.h                   yes"
)
failed=0
for row in "${cases[@]}"; do
  read -r file include accepted <<<"$row"
  rm -rf "$tmp/src" && mkdir -p "$tmp/src/$(dirname "${file#src/}")"
  printf '#include "%s"\n' "$include" >"$tmp/$file"
  if "$check" "$tmp" 2>/dev/null; then got=yes; else got=no; fi
  if [[ "$got" != "$accepted" ]]; then
    echo "FAIL: $file including $include: accepted=$got, expected $accepted"
    failed=1
  fi
done
exit $failed
