// placeholder until the publishing library lands
