"""Making sure a Chromium-family browser is installed."""
from __future__ import annotations

import os
import shutil

# Executable names searched on PATH, most specific first.
_CANDIDATES = ("google-chrome", "google-chrome-stable", "chromium", "chromium-browser")


def ensure_chrome() -> str:
    """Return the browser executable to use, or raise FileNotFoundError.

    $Vornesk_CHROME names one explicitly; otherwise PATH is searched. This host
    installs nothing: on a machine without a browser it only reports that.
    """
    configured = os.environ.get("Vornesk_CHROME")
    if configured:
        if os.path.isfile(configured) and os.access(configured, os.X_OK):
            return configured
        raise FileNotFoundError(f"Vornesk_CHROME is not an executable file: {configured}")
    for name in _CANDIDATES:
        found = shutil.which(name)
        if found:
            return found
    raise FileNotFoundError("no Chrome or Chromium found on PATH")
