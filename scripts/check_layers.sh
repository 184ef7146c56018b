#!/usr/bin/env bash
# Checks that the folder order is the dependency order: a module's sources include headers only
# of the modules allowed below. Exits 1 and names every offending include.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# module: modules whose headers it may include (itself always allowed)
declare -A allowed=(
  [utils]=""
  [base]="utils"
  [config]="utils base"
  [api]="utils base config"
  [transfer]="utils base"
  [upload]="utils base config api transfer"
  [download]="utils base config api transfer"
  [shell]="utils"
  [app]="utils base config api transfer upload download shell"
  [cli]="utils base config api transfer upload download shell app"
  [server]="utils base api transfer"
)

status=0
for module in "${!allowed[@]}"; do
  [ -d "$module" ] || continue
  while IFS=: read -r file line include; do
    target="${include#*\"}"
    target="${target%%/*}"
    [ "$target" = "$module" ] && continue
    case " ${allowed[$module]} " in *" $target "*) continue ;; esac
    [ -d "$target" ] || continue  # a system or third-party header
    echo "layering: $file:$line includes $target/ ($module may use: ${allowed[$module]:-nothing})"
    status=1
  done < <(grep -rnE '^#include "[a-z_]+/' "$module" --include='*.h' --include='*.cpp' || true)
done
# The server may use only the request token of api/.
while IFS=: read -r file line include; do
  case "$include" in *'"api/request_token.h"'*) ;; *) echo "layering: $file:$line: the server uses only api/request_token.h"; status=1 ;; esac
done < <(grep -rnE '^#include "api/' server --include='*.h' --include='*.cpp' || true)
# Inside the server the same rule, over its folders (main.cpp at its root uses them all).
declare -A server_allowed=(
  [common]=""
  [db]="common"
  [store]="common"
  [guards]="common db"
  [actions]="common db store guards"
  [ops]="common db store guards actions"
  [http]="common db store guards actions ops"
)
for part in "${!server_allowed[@]}"; do
  [ -d "server/$part" ] || continue
  while IFS=: read -r file line include; do
    target="${include#*\"server/}"
    target="${target%%/*}"
    [ "$target" = "$part" ] && continue
    case " ${server_allowed[$part]} " in *" $target "*) continue ;; esac
    echo "layering: $file:$line includes server/$target/ (server/$part may use: ${server_allowed[$part]:-nothing})"
    status=1
  done < <(grep -rnE '^#include "server/' "server/$part" --include='*.h' --include='*.cpp' || true)
done
[ $status -eq 0 ] && echo "layering: ok"
exit $status
