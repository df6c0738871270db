"""python -m portrait_main_cli: the portrait-main command."""

import sys

from .cli import main

sys.exit(main())
