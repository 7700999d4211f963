"""The host's model provider layer: see ``llm_manager``."""
