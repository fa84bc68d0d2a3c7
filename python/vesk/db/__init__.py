"""Persistence hooks; the stand-in only records events."""
