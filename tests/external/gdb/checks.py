"""The failed checks of a test script, each named, reported together at the end."""


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
