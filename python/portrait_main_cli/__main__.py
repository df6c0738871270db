"""python -m portrait_main_cli: the portrait-main command."""

import sys

from . import main

sys.exit(main())
