# SPDX-License-Identifier: Apache-2.0
"""scripts/db-server's pieces: one module per concern (see cli.py for the commands)."""
