"""Shared fixtures of the system tests: the built binaries, free ports, a
running service with a generated configuration, and a recording SMTP peer."""

import pytest

from harness import ServiceRunner, SmtpRecorder


@pytest.fixture
def service(tmp_path):
    """Starts contactd (or the test-seam build) with a generated configuration."""
    runner = ServiceRunner(tmp_path)
    yield runner
    runner.stop_all()


@pytest.fixture
def smtp():
    """A local SMTP peer that records every message it receives."""
    recorder = SmtpRecorder()
    yield recorder
    recorder.stop()
