#!/bin/sh
# Starts the bridge test harness from the repository root: stages this
# extension, restarts Chrome with it and stores each Test press under
# ./debug/iteration_N until Ctrl-C.
cd "$(dirname "$0")/../../../../.." || exit 1
exec /usr/bin/python3 -c 'import sys; sys.path.insert(0, "host"); from Vornesk.web import agent_native; agent_native.bridge_test()'
