#!/bin/sh
# Installs the two coding agents the runner watches (Claude Code and the Codex CLI) from npm into a
# local, ignored prefix, so the real-agent tests can drive them. Nothing here runs the agents.
# Usage: tools/install_real_agents.sh [PREFIX]   (default: <repo>/.agents)
# The tests find them through OMBREL_REAL_AGENTS (the prefix) or <repo>/.agents.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-"$here/.agents"}
mkdir -p "$prefix"
npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
    @anthropic-ai/claude-code @openai/codex
for prog in claude codex; do
    if [ -x "$prefix/node_modules/.bin/$prog" ]; then
        printf '%s: %s\n' "$prog" "$("$prefix/node_modules/.bin/$prog" --version 2>&1 | head -n 1)"
    else
        printf '%s: not installed\n' "$prog" >&2
        exit 1
    fi
done
