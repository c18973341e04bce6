"""placeholder"""
RANGES = {}


def check(lines):
    return []
