"""Runs the end-to-end tests (those whose names contain one of the arguments, if any) and closes
with one "N passed, N failed" line."""

import signal
import sys
import unittest

# Stopped from outside: exit normally, so that the lab stops its servers (atexit).
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

loader = unittest.TestLoader()
# Arguments pick tests by a part of their names, as unittest's -k does.
if len(sys.argv) > 1:
    loader.testNamePatterns = [f"*{p}*" for p in sys.argv[1:]]
suite = loader.discover(".", pattern="test_*.py")
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
passed = result.testsRun - failed - len(result.skipped)
print(f"e2e: {passed} passed, {failed} failed, {len(result.skipped)} skipped")
sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
